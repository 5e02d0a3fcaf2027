# The system services that the stand-ins use, one small unit each: a platform-neutral header and
# its implementation per system (*_posix.cpp, *_windows.cpp), so that no other room asks which
# system it is on. It sees no other room.
talvik_room_rule(sys TARGET talvik_sys)
