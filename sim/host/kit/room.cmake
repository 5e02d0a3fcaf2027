# The host kit: loading the add-on, the argument list and promise, the one call of a method, the
# record reader and writer, the host's output lines and exit statuses, and the texts both faces
# read (a node id, an LCID, a timeout). It sees the platform's declarations, the stand-in core and
# the models' locale table only, so that whatever loads the add-on through it brings no plant along.
talvik_room_rule(hostkit TARGET talvik_hostkit SEES sys kocore common platform sim/models/locales.h)
