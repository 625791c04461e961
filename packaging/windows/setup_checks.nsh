; The installers' shared checks, kestrin-setup.exe (packaging/windows/setup/), so that this
; installer and the MSI accept and refuse the same. It is unpacked into the installer's own
; temporary folder on first use, and run with one command and one value:
;   port TEXT, firewall-profile TEXT  the value in the form the command lines take
;   port-free N                       whether another program holds the port now
;   folder PATH                       whether the installer may use the folder
;   report-failure TEXT               TEXT as an error event under "Kestrin daemon"
; In: $0 the command, $1 the value. Out: $0 its exit status (0 accepted, 1 refused, else it could
; not run), $1 its one line of output: the value's form, or the reason for a refusal.
Function KestrinSetup
  Push $2
  Push $3
  ${IfNot} ${FileExists} "$PLUGINSDIR\kestrin-setup.exe"
    InitPluginsDir
    File "/oname=$PLUGINSDIR\kestrin-setup.exe" "${KESTRIN_SETUP_EXE}"
  ${EndIf}
  StrCpy $2 $0
  Call KestrinQuoteArgument
  ; Run from its own folder: a program's working folder cannot be removed while it runs, and the
  ; program folder is removed again where an option is refused.
  StrCpy $3 $OUTDIR
  SetOutPath "$PLUGINSDIR"
  nsExec::ExecToStack '"$PLUGINSDIR\kestrin-setup.exe" $2 $1'
  Pop $0
  Pop $1
  ${IfThen} $3 != "" ${|} SetOutPath $3 ${|}
  Push $1
  Call KestrinFirstLine
  Pop $1
  ${If} $0 != 0
  ${AndIf} $0 != 1
    StrCpy $1 "The installer's check ($2) could not be run: $0 $1"
  ${EndIf}
  Pop $3
  Pop $2
FunctionEnd

; $1 as one argument of a command line, quoted so that a program splits it back as it was
; (CommandLineToArgvW's rules): each quote escaped, and the backslashes before a quote or before
; the closing quote doubled ("D:\" would otherwise end in an escaped quote).
Function KestrinQuoteArgument
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $5 '"'
  StrCpy $4 ""
  StrCpy $2 0
  ${Do}
    StrCpy $3 $1 1 $2
    ${If} $3 == ""
      StrCpy $5 '$5$4$4"'
      ${ExitDo}
    ${ElseIf} $3 == "\"
      StrCpy $4 "$4\"
    ${ElseIf} $3 == '"'
      StrCpy $5 '$5$4$4\"'
      StrCpy $4 ""
    ${Else}
      StrCpy $5 "$5$4$3"
      StrCpy $4 ""
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  StrCpy $1 $5
  Pop $5
  Pop $4
  Pop $3
  Pop $2
FunctionEnd

; The text on the stack up to its first line break.
Function KestrinFirstLine
  Exch $0
  Push $1
  Push $2
  StrCpy $1 0
  ${Do}
    StrCpy $2 $0 1 $1
    ${If} $2 == ""
    ${OrIf} $2 == "$\r"
    ${OrIf} $2 == "$\n"
      ${ExitDo}
    ${EndIf}
    IntOp $1 $1 + 1
  ${Loop}
  StrCpy $0 $0 $1
  Pop $2
  Pop $1
  Exch $0
FunctionEnd
