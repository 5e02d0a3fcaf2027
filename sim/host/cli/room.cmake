# The command line: the argument reader, the options table, help, output, the session and one
# unit per command, and main, which only dispatches. Of the explorer it sees the one entry that
# the serve command starts, and of the engine its reading of an address (a --bind is checked early).
talvik_room_rule(host SEES hostkit plantjson plant models sys foundation kocore dasktrace common platform
                 sim/host/explorer/serve.h sim/host/http/guard.h)
