# The simulated platform over a model, on the stand-in libraries below it; of the add-on's rooms it
# sees only the platform's declarations and the plug-in interfaces it implements.
talvik_room_rule(plant TARGET simplant SEES models foundation kocore common platform pi/pi_interfaces.h)
