# What the stand-ins share (their object model and holders, the UTF codec): below every stand-in.
talvik_room_rule(common SEES platform)
