QUELTRIX example: nested loops

Part one prints a triangle of stars
cell 0: rows left   cell 1: stars in this row   cell 2: stars left to print
cell 3: the star    cell 4: new line            cell 5: scratch

++++++++[>>>+++++>+<<<<-]   cell 3 is 40 and cell 4 is 8
>>>++>++<<<<                cell 3 is 42 (a star) and cell 4 is 10 (a new line)
+++++++++                   nine rows
[                           for each row
  >+                        one star more than the row before
  [->+>>>+<<<<]             move cell 1 into cells 2 and 5
  >>>>[-<<<<+>>>>]          move cell 5 back into cell 1
  <<<[->.<]                 print as many stars as cell 2 says
  >>.                       then a new line
  <<<<-                     one row less
]

Part two counts down from 9 to 1
cell 6: counter   cell 7: the digit   cell 8: a blank

>>>>>>+++++++++             cell 6 is 9
>>++++++++[<+++++++>-]<+    cell 7 is 57 (the digit 9)
>>++++[<++++++++>-]         cell 8 is 32 (a blank)
<<<[>.->.<<-]               print each digit and a blank
<<.                         and a new line

@
