QUELTRIX example: a greeting

Each line below sets cell 1 to the next character and prints it
Cell 0 is the loop counter of the multiplications
Step with F5 to see each loop run; Sh F5 runs it all

>                             move to cell 1
<++++++++[>+++++++++<-]>.     print H
<++++[>+++++++<-]>+.          print e
+++++++.                      print l
.                             print l
+++.                          print o
<++++++[>-------------<-]>-.  print blank
<+++++++[>++++++++++<-]>.     print f
++++++++++++.                 print r
---.                          print o
--.                           print m
<+++++++[>-----------<-]>.    print blank
<+++++++[>+++++++<-]>.        print Q
++++.                         print U
<++++[>----<-]>.              print E
+++++++.                      print L
++++++++.                     print T
--.                           print R
---------.                    print I
<+++[>+++++<-]>.              print X
<+++++[>-----------<-]>.      print exclamation mark
<+++[>-------<-]>--.          print new line

@ ends the program here
