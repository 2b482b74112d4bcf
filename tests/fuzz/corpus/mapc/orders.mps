# orders.mps - turns "customer|item|quantity" lines into report lines.
map "orders"
burst 2                                  # two input records per burst
option retrycount 3                      # execution options compiled into the map
option retryinterval 5
input 1 "Orders" file "orders.txt"
  delimiter "|"
  onsuccess delete                       # the input goes once the map has succeeded
  rollback on
end
output 1 "Report" file "report.txt"
  from 1                                 # one output record per record of input 1
  record $1 + ": " + $3 + " x " + $2 + " " + call("resolvo->GETLOCALE")
  maxlength 120
end
