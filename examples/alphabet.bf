QUELTRIX example: commentary and long lines

Everything that is not one of the nine commands is commentary: this text too
	A tab shows as one blank column; the lines below are longer than 69 columns and the debugger shows them in pieces

++++++++++++++++++++++++++ twenty six letters in cell 0 >++++++++[>++++++++<-]>+ cell 2 holds 65 (the letter A) <<[>>.+<<-] print them all and move on to the next letter each time round the loop
>>>++++++++++. and finish with a new line

@ the end marker; whatever follows it is never reached: +++
