map "kept"
option deleteworkfiles 0
option workdir ""
input 1 "In" file "in.txt"
end
output 1 "Out" file "out.txt"
  record $1
end
