# The explorer's API (the route table and each answer) plugged into the HTTP engine, and the page
# compiled in: on the engine, the kit, the plant's JSON and the plant.
talvik_room_rule(explorer TARGET talvik_explorer SEES http hostkit plantjson plant models sys kocore common platform)
