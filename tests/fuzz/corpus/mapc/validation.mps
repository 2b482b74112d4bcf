map "checked"
validation threads
input 1 "Orders" file "orders.txt"
  fields 3
end
input 2 "Range" memory "a|b"
  fields 1 4
end
output 1 "Report" file "report.txt"
  record $1 + "=" + $3
end
