# The map the C program of the platform API carries built in: orders in,
# a report out, and an audit log with its execution summary.
map "orders"
option audit 1
option summarylevel 1
input 1 "Orders" file "orders.txt"
end
output 1 "Report" file "report.txt"
  record $1 + ": " + $3 + " x " + $2
end
