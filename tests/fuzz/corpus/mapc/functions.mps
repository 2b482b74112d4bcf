map "fn"
burst 1
return 3
option workfiletype 2
option tracefile "t.mtr"
option century -20
input 1 "In" file "in.txt"
  delimiter ","
  terminator "\r\n"
  reuseworkfiles on
  scope burst
  transaction off
  retry 2 5
end
input 2 "Lookup" memory "lookup"
end
output 1 "Out" GZIP "-FILE out.gz"
  from 2
  record $0 + $2.1 + exit("lib", "fn", $1) + run("sub.kvb", "-x") + dbquery("q", "c") + dblookup("q", "c", $3) + get("HTTP", "cmd") + put("HTTP", "cmd", "d") + parse("1", $1) + call("resolvo->UPPER", $1, "\x41\t")
  maxlength 10
  onsuccess keepifcontent
end
output 2 "Other" 100 "x"
  append on
  record "a"
end
