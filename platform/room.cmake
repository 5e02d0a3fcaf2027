# The platform's declarations, the ABI the add-on is built against: they see nothing else.
talvik_room_rule(platform)
