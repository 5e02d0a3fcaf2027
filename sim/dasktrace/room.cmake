# The stand-in trace library: it does not use the core library.
talvik_room_rule(dasktrace TARGET DASKtrace SEES sys common platform)
