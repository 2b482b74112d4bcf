map "x"
input 1 "In" nosuchkind "a"
end
output 2 "Out" file "b"
  record $9.1 + frob()
end
