# The stand-in runtime foundation, on the core library.
talvik_room_rule(foundation TARGET MORVFoundation SEES sys kocore common platform)
