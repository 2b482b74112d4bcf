# Writes one line to data/out/tick.txt each time it runs.
map "tick"
output 1 "Ticks" file "../data/out/tick.txt"
  append on
  record "tick"
end
