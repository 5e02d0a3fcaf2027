# The system services that the stand-ins use, one small unit each: a platform-neutral header and
# its implementation per system (*_posix.cpp). It sees no other room.
talvik_room_rule(sys TARGET talvik_sys)
