# The map every adapter listener is made from: its one input card gets the
# listener's adapter and command.  Compiled into the map-run code at build
# time (listener_map.h).
map "listener"
input 1 "Events" file "events"
end
