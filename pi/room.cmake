# The shared component base and the plug-in interface declarations.
talvik_room_rule(pi SEES trace framework platform)
