# The HTTP engine on Beast (connections, listener, limits, deadlines, pipelining, gzip, dates, the
# access log, the stop) and its request guard. It knows no plant, no add-on and no explorer: it
# serves whatever handler it is given, so of the other rooms it sees only the system services (the
# stop requests and the broken pipe).
talvik_room_rule(http TARGET talvik_http SEES sys)
