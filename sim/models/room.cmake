# The plant's models: the model, its formats and readers, the model path, search and node
# descriptions. It knows no platform object: it sees the system services, the stand-in core (for
# the REFs' text form) and the stand-ins' common parts.
talvik_room_rule(models TARGET simmodels SEES sys kocore common platform)
