# The stand-in core library.
talvik_room_rule(kocore TARGET KoCore SEES sys common platform)
