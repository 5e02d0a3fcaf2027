# The host kit (loader, argument list, promise, the call of a method, record reader and writer,
# output lines), shared by the host, the benchmarks and the tests: it sees the platform's declarations
# and the stand-in core only, so that whatever loads the add-on through it brings no plant along.
talvik_room_rule(hostkit FILES hostkit* hostcall* recordjson* output* TARGET talvik_hostkit
                 SEES kocore common platform)

# The reporting host and its explorer: on the kit, the plant and the stand-in libraries.
talvik_room_rule(host SEES hostkit plant models foundation kocore dasktrace common platform)
