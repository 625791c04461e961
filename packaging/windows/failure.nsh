; KestrinFail TEXT: ends the installation with exit status 1, saying why: in a message box when
; it runs with a window, on its standard error where it has one (a silent install run from a
; script or a deployment agent that keeps its output), in the details, and as an error event in
; the Application log under the source "Kestrin daemon", where a fleet's monitoring finds it.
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
  ; Event 5 of the source's message table, written by the installers' shared checks.
  Push $0
  StrCpy $1 $0
  StrCpy $0 "report-failure"
  Call KestrinSetup
  Pop $0
  MessageBox MB_OK|MB_ICONSTOP "$0" /SD IDOK
  SetErrorLevel 1
  Quit
FunctionEnd
