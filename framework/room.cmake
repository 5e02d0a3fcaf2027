# The component frame, value types, string holder and error formatter: on the platform alone.
talvik_room_rule(framework SEES platform)
