# Adds the machine's locale to each line of a note file (*.dat) arriving in
# data/in and appends the lines to data/out/stamped.txt ("meeting at 10"
# becomes "meeting at 10 [en_US]"). The locale comes from the function
# library resolvo, which the launcher loads from function_libs/ of the home.
map "stamp"
input 1 "Notes" file "../data/in/arrived.dat"
  onsuccess delete
end
output 1 "Stamped" file "../data/out/stamped.txt"
  append on
  record $0 + " [" + call("resolvo->GETLOCALE") + "]"
end
