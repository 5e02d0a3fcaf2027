# The system's services behind one seam each (thread id, local time, ...): a POSIX side and a
# Windows side of every unit, chosen by the build, so that no other room asks which system it is on.
talvik_room_rule(sys TARGET simsys)
