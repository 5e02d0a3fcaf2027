# The hierarchy add-on, its two methods and their replies.
talvik_room_rule(talviklib SEES repcommonlib pi trace framework platform)
