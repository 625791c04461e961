; The installer's own options, read before anything is changed:
;   /PORT=N               writes the configuration with port N, in decimal even with leading
;                         zeros (else an existing one is kept)
;   /REMOTEIP=...         the firewall rule's remote addresses, as netsh's remoteip= takes them
;                         (default any)
;   /FIREWALL=0           no firewall rule at all, and no netsh run (default 1)
;   /FIREWALLPROFILE=...  the rule's profiles: domain, private and public joined by commas, or
;                         any (default domain,private)
; Each reaches command lines, so each is held to what its values need.
Var /GLOBAL KestrinPort
Var /GLOBAL KestrinRemoteIp
Var /GLOBAL KestrinFirewall
Var /GLOBAL KestrinProfile
Var /GLOBAL KestrinProfileGiven
; What the installation finds (KestrinCheckPlace): an install it replaces, and a data folder.
Var /GLOBAL KestrinEarlier
Var /GLOBAL KestrinDataExisted

; Whether $0 is made only of the characters in $1 (and is not empty): 1 or 0 in $2.
Function KestrinOnlyOf
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $2 0
  StrCpy $3 0
  ${Do}
    StrCpy $4 $0 1 $3
    ${IfThen} $4 == "" ${|} ${ExitDo} ${|}
    ; Whether $4 is one of $1's characters.
    StrCpy $5 0
    ${Do}
      StrCpy $6 $1 1 $5
      ${IfThen} $6 == "" ${|} Goto kestrin_only_of_done ${|}
      ${IfThen} $6 S== $4 ${|} ${ExitDo} ${|}
      IntOp $5 $5 + 1
    ${Loop}
    IntOp $3 $3 + 1
  ${Loop}
  ${IfThen} $3 > 0 ${|} StrCpy $2 1 ${|}
  kestrin_only_of_done:
  Pop $6
  Pop $5
  Pop $4
  Pop $3
FunctionEnd

; The value of option $1 (as "/PORT=") in the installer's command line into $2, up to the next
; blank; the error flag set where it is not given. (FileFunc's GetOptions would end the value at
; a "/", as in a subnet's 10.0.0.0/8.)
Function KestrinGetOption
  Push $3
  Push $4
  Push $5
  Push $6
  ${GetParameters} $3
  StrCpy $3 " $3"
  StrLen $4 " $1"
  StrCpy $5 0
  SetErrors
  ${Do}
    StrCpy $6 $3 $4 $5
    ${IfThen} $6 == "" ${|} ${ExitDo} ${|}
    ${If} $6 == " $1"
      IntOp $5 $5 + $4
      StrCpy $2 $3 "" $5
      ; Up to the next blank.
      StrCpy $5 0
      ${Do}
        StrCpy $6 $2 1 $5
        ${IfThen} $6 == "" ${|} ${ExitDo} ${|}
        ${IfThen} $6 == " " ${|} ${ExitDo} ${|}
        IntOp $5 $5 + 1
      ${Loop}
      StrCpy $2 $2 $5
      ClearErrors
      ${ExitDo}
    ${EndIf}
    IntOp $5 $5 + 1
  ${Loop}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
FunctionEnd

; The installation stops before anything is changed (the standard installer has made the empty
; program folder by then, and entered it: it leaves it and removes it again).
!macro KestrinRefuseOption TEXT
  SetOutPath "$TEMP"
  RMDir "$INSTDIR"
  !insertmacro KestrinFail `${TEXT}`
!macroend

Function KestrinReadOptions
  StrCpy $1 "/PORT="
  Call KestrinGetOption
  ${If} ${Errors}
    StrCpy $KestrinPort ""
  ${Else}
    ; Read in decimal, as the service reads it: 07777 is 7777.
    StrCpy $0 "port"
    StrCpy $1 $2
    Call KestrinSetup
    ${If} $0 != 0
      !insertmacro KestrinRefuseOption "/PORT=: $1"
    ${EndIf}
    StrCpy $KestrinPort $1
  ${EndIf}
  StrCpy $1 "/REMOTEIP="
  Call KestrinGetOption
  ${If} ${Errors}
    StrCpy $KestrinRemoteIp ""
  ${Else}
    StrCpy $KestrinRemoteIp $2
    StrCpy $0 $KestrinRemoteIp
    StrCpy $1 "0123456789abcdefABCDEF.:/,-"
    Call KestrinOnlyOf
    ${If} $2 != 1
    ${AndIf} $KestrinRemoteIp != "any"
    ${AndIf} $KestrinRemoteIp != "LocalSubnet"
      !insertmacro KestrinRefuseOption "/REMOTEIP= must be any, LocalSubnet, or addresses, ranges and subnets joined by commas, not '$KestrinRemoteIp'."
    ${EndIf}
  ${EndIf}
  StrCpy $1 "/FIREWALL="
  Call KestrinGetOption
  StrCpy $KestrinFirewall 1
  ${IfNot} ${Errors}
    ${If} $2 S== "0"
      StrCpy $KestrinFirewall 0
    ${ElseIf} $2 S!= "1"
      !insertmacro KestrinRefuseOption "/FIREWALL= must be 1 (add the firewall rule) or 0 (leave it out), not '$2'."
    ${EndIf}
  ${EndIf}
  StrCpy $1 "/FIREWALLPROFILE="
  Call KestrinGetOption
  StrCpy $KestrinProfile "domain,private"
  StrCpy $KestrinProfileGiven 0
  ${IfNot} ${Errors}
    StrCpy $0 "firewall-profile"
    StrCpy $1 $2
    Call KestrinSetup
    ${If} $0 != 0
      !insertmacro KestrinRefuseOption "/FIREWALLPROFILE=: $1"
    ${EndIf}
    StrCpy $KestrinProfile $1
    StrCpy $KestrinProfileGiven 1
  ${EndIf}
FunctionEnd

; Where the installation goes, before anything is changed: the program folder must be one the
; installer may make its own, and a /PORT= must be free unless the installed service holds it.
; Sets $R9 (the data folder), KestrinDataExisted and KestrinEarlier. (A function, not section
; code: the refusals leave the program folder, which archive tools would read as the folder of
; every file that follows.)
Function KestrinCheckPlace
  ; The installer makes the folder its own, everything in it included (KestrinOwnFolder): one
  ; that holds anything an earlier install did not put there is refused (/D=D:\Apps, /D=D:\).
  StrCpy $0 "folder"
  StrCpy $1 $INSTDIR
  Call KestrinSetup
  ${If} $0 != 0
    !insertmacro KestrinRefuseOption "/D=: $1 Nothing was changed."
  ${EndIf}
  !insertmacro KestrinDataFolder $R9
  StrCpy $KestrinDataExisted 0
  ${IfThen} ${FileExists} "$R9\*.*" ${|} StrCpy $KestrinDataExisted 1 ${|}
  ; Whether this run replaces an install, which a failing install puts back (undo.nsh).
  Call KestrinServiceState
  StrCpy $KestrinEarlier 0
  ${If} $1 != 0
  ${OrIf} ${FileExists} "$INSTDIR\kestrin-daemon.exe"
    StrCpy $KestrinEarlier 1
  ${EndIf}
  ${If} $KestrinPort != ""
    ; The port the installed service serves is its own: not probed while the service holds it.
    StrCpy $0 "$R9\config\daemon.properties"
    ${IfNot} ${FileExists} $0
      StrCpy $0 "$INSTDIR\config\daemon.properties"
    ${EndIf}
    Call KestrinConfiguredPort
    ${If} $1 != ""
      StrCpy $0 "port"
      Call KestrinSetup
      ${IfThen} $0 != 0 ${|} StrCpy $1 "" ${|}
    ${EndIf}
    ${If} $KestrinEarlier == 0
    ${OrIf} $1 != $KestrinPort
      StrCpy $0 "port-free"
      StrCpy $1 $KestrinPort
      Call KestrinSetup
      ${If} $0 != 0
        !insertmacro KestrinRefuseOption "/PORT=: $1 Nothing was changed."
      ${EndIf}
    ${EndIf}
  ${EndIf}
FunctionEnd

; The port of the configuration file $0 into $1: the value of its last port line, as the service
; reads it (blanks and tabs around the key and the value trimmed), when that is a number; else
; empty (a service name, or no port line).
Function KestrinConfiguredPort
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  StrCpy $1 ""
  ClearErrors
  FileOpen $2 $0 r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileRead $2 $3
      ${IfThen} ${Errors} ${|} ${ExitDo} ${|}
      ; The key: the line up to its first "=", trimmed; the value: the rest, trimmed.
      StrCpy $4 0
      ${Do}
        StrCpy $5 $3 1 $4
        ${IfThen} $5 == "" ${|} ${ExitDo} ${|}
        ${IfThen} $5 == "=" ${|} ${ExitDo} ${|}
        IntOp $4 $4 + 1
      ${Loop}
      ${If} $5 == "="
        StrCpy $6 $3 $4
        IntOp $4 $4 + 1
        StrCpy $7 $3 "" $4
        Push $6
        Call KestrinTrim
        Pop $6
        Push $7
        Call KestrinTrim
        Pop $7
        ${If} $6 == "port"
        ${AndIf} $7 != ""
          StrCpy $1 $7
        ${EndIf}
      ${EndIf}
    ${Loop}
    FileClose $2
  ${EndIf}
  ${If} $1 != ""
    Push $0
    StrCpy $0 $1
    StrCpy $1 "0123456789"
    Call KestrinOnlyOf
    StrLen $3 $0
    ${If} $2 == 1
    ${AndIf} $3 <= 5
      StrCpy $1 $0
    ${Else}
      StrCpy $1 ""
    ${EndIf}
    Pop $0
  ${EndIf}
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
FunctionEnd

; The text on the stack, trimmed of blanks, tabs, carriage returns and line feeds at both ends.
Function KestrinTrim
  Exch $0
  Push $1
  ${Do}
    StrCpy $1 $0 1
    ${If} $1 == " "
    ${OrIf} $1 == "$\t"
    ${OrIf} $1 == "$\r"
    ${OrIf} $1 == "$\n"
      StrCpy $0 $0 "" 1
    ${Else}
      ${ExitDo}
    ${EndIf}
  ${Loop}
  ${Do}
    StrCpy $1 $0 1 -1
    ${If} $1 == " "
    ${OrIf} $1 == "$\t"
    ${OrIf} $1 == "$\r"
    ${OrIf} $1 == "$\n"
      StrCpy $0 $0 -1
    ${Else}
      ${ExitDo}
    ${EndIf}
  ${Loop}
  Pop $1
  Exch $0
FunctionEnd
