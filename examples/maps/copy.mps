# Copies each arriving text file of data/in to data/out/copy.txt.
# The launcher gives the input card the name of the file that arrived.
map "copy"
input 1 "Incoming" file "../data/in/arrived.txt"
  onsuccess delete
end
output 1 "Copied" file "../data/out/copy.txt"
  append on
  record $0
end
