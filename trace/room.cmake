# The tracing layer, on the framework's string holder and error formatter.
talvik_room_rule(trace SEES framework platform)
