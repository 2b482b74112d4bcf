# Turns each arriving order file of data/in into report lines appended to
# data/out/copy.txt ("order 1001|bolts|12" becomes "order 1001: 12 x bolts").
# The launcher gives the input card the name of the file that arrived.
map "copy"
input 1 "Incoming" file "../data/in/arrived.txt"
  delimiter "|"
  onsuccess delete
end
output 1 "Copied" file "../data/out/copy.txt"
  append on
  record $1 + ": " + $3 + " x " + $2
end
