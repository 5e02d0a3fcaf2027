# The module object and the three exported functions: it serves the hierarchy add-on and builds on
# the component frame.
talvik_room_rule(module SEES talviklib framework platform)
