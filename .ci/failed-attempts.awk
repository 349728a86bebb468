# Prints the end of every failed attempt's output in a ctest LastTest.log:
# a long log is cut from its start, so they are repeated where it stays.
# A skipped test (ctest writes its reason as a pass reason) is no failure.
/^[0-9]+\/[0-9]+ Testing: / { name = substr($0, index($0, ": ") + 2); n = 0; inOutput = 0; next }
/^Output:$/ { inOutput = 1; getline; next }
/^<end of output>$/ { inOutput = 0; next }
inOutput { lines[n++] = $0; next }
/^Test Failed\.$|^Test Failed/ || (/^Test / && !/^Test Passed/ && !/^Test Pass Reason/ && !/^Test time/) {
  if (++shown > 6) next
  print "=== failed attempt: " name " (" $0 ")"
  for (i = (n > 60 ? n - 60 : 0); i < n; ++i) print lines[i]
}
