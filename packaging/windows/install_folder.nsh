; Whether the program folder $INSTDIR may be used: it is new or empty, or it holds only what an
; earlier install put there. Anything else refuses it, before anything is changed: the installer
; makes the folder its own (owner, ACLs, everything beneath it), which must never reach files it
; did not put there (/D=D:\Apps, or a volume's root). $1: empty where it may be used, else the
; first name that is not the installer's.
Function KestrinForeignInFolder
  Push $0
  Push $2
  StrCpy $1 ""
  FindFirst $0 $2 "$INSTDIR\*"
  ${DoWhile} $2 != ""
    ${Select} $2
    ${Case5} "." ".." "kestrin-daemon.exe" "kestrin-daemon.exe.old" "Uninstall.exe"
    ${Case4} "README.md" "LICENSE" "kestrin-daemon.log" "config"
    ${CaseElse}
      StrCpy $1 $2
      ${ExitDo}
    ${EndSelect}
    FindNext $0 $2
  ${Loop}
  FindClose $0
  ${If} $1 == ""
  ${AndIf} ${FileExists} "$INSTDIR\config\*"
    FindFirst $0 $2 "$INSTDIR\config\*"
    ${DoWhile} $2 != ""
      ${Select} $2
      ${Case4} "." ".." "daemon.properties" "daemon.properties.kept"
      ${CaseElse}
        StrCpy $1 "config\$2"
        ${ExitDo}
      ${EndSelect}
      FindNext $0 $2
    ${Loop}
    FindClose $0
  ${EndIf}
  Pop $2
  Pop $0
FunctionEnd
