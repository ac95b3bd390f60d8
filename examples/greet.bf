QUELTRIX example: reading keys

It asks for a name; type it and press Enter
In run mode every key goes to the program; in step mode the key is echoed
in the magenta cell at the left of the status bar

>                             move to cell 1
<++++++[>+++++++++++++<-]>.   print N
<+++[>++++++<-]>+.            print a
++++++++++++.                 print m
--------.                     print e
<++++++[>------<-]>--.        print ?
<+++++[>------<-]>-.          print blank
[-]                           clear cell 1
>>>>>>>>>                     to cell 10
,-------------                read a key and take 13 (Enter) from it
[                             until it was Enter
  +++++++++++++>              put the key back and go to the next cell
  ,-------------              read the next key
]
<[<]                          back to cell 9
<<<<<<<<                      to cell 1
<++++++++[>+++++++++<-]>.     print H
<++++[>+++++++<-]>+.          print e
+++++++.                      print l
.                             print l
+++.                          print o
<++++++[>-------------<-]>-.  print blank
[-]>>>>>>>>>                  clear cell 1 and go to cell 10
[.>]                          print the name
+++++++++++++++++++++++++++++++++.  print an exclamation mark
[-]++++++++++.                and a new line

@
