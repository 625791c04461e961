; KestrinFail TEXT: ends the installation with exit status 1, saying why: in a message box when
; it runs with a window, on its standard error where it has one (a silent install run from a
; script or a deployment agent that keeps its output), in the details, and as an error event in
; the Application log under the source "Kestrin daemon", where a fleet's monitoring finds it.

; The message table's error event for a failure to set the service up.
!define KESTRIN_FAILURE_EVENT 0xC0000002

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
  Call KestrinReportFailure
  MessageBox MB_OK|MB_ICONSTOP "$0" /SD IDOK
  SetErrorLevel 1
  Quit
FunctionEnd

; $0 as an error event (EVENTLOG_ERROR_TYPE, the event whose text is its one insertion string).
Function KestrinReportFailure
  Push $1
  Push $2
  Push $3
  System::Call 'advapi32::RegisterEventSourceW(p 0, w "Kestrin daemon") p .r1'
  ${If} $1 P<> 0
    ; The insertion strings: an array of one pointer to the text.
    StrCpy $3 "kestrin-daemon setup: $0"
    System::Call '*(w r3) p .r2'
    System::Call 'advapi32::ReportEventW(p r1, i 1, i 0, i ${KESTRIN_FAILURE_EVENT}, p 0, i 1, i 0, p r2, p 0)'
    System::Free $2
    System::Call 'advapi32::DeregisterEventSource(p r1)'
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
FunctionEnd
