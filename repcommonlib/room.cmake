# The generic reporting add-on: method dispatch over the shared component base.
talvik_room_rule(repcommonlib SEES pi trace framework platform)
