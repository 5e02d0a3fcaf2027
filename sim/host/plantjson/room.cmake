# The plant's answers as JSON (views, search, placement, a node's details), written once for the
# command line and the explorer: on the kit and the plant.
talvik_room_rule(plantjson TARGET talvik_plantjson SEES hostkit plant models kocore common platform)
