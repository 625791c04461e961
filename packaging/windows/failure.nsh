; KestrinFail TEXT: ends the installation with exit status 1, saying why: in a message box when
; it runs with a window, on its standard error where it has one (a silent install run from a
; script or a deployment agent that keeps its output), and in the details.
!macro KestrinFail TEXT
  Push `${TEXT}`
  Call KestrinFail
!macroend

Function KestrinFail
  Exch $0
  DetailPrint "$0"
  System::Call 'kernel32::GetStdHandle(i -12) p .r1'
  ${If} $1 P<> 0
  ${AndIf} $1 P<> -1
    FileWrite $1 "kestrin-daemon setup: $0$\r$\n"
  ${EndIf}
  MessageBox MB_OK|MB_ICONSTOP "$0" /SD IDOK
  SetErrorLevel 1
  Quit
FunctionEnd
