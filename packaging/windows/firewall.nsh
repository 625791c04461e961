; The inbound rule for the service's port $R8 (empty where the configuration names no number):
; TCP, the profiles of /FIREWALLPROFILE= (default domain,private), the remote addresses of
; /REMOTEIP= (default any). Made only where there is none, so that an administrator's changes to
; it survive upgrades; a /PORT=, /REMOTEIP= or /FIREWALLPROFILE= given over an existing rule
; changes that setting alone. The rule earlier versions made for the program, on every protocol,
; port and profile, goes first. /FIREWALL=0 leaves all of it out: no netsh runs.
${If} $KestrinFirewall == 0
  DetailPrint "No firewall rule: /FIREWALL=0."
${Else}
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="Kestrin daemon" dir=in program="$INSTDIR\kestrin-daemon.exe"'
  Pop $0
  nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall show rule name="Kestrin daemon"'
  Pop $0
  ${If} $0 != 0
    StrCpy $R6 $KestrinRemoteIp
    ${IfThen} $R6 == "" ${|} StrCpy $R6 "any" ${|}
    ${If} $R8 == ""
      DetailPrint "No firewall rule: the configuration's port is not a number."
    ${Else}
      !insertmacro KestrinMustSet '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="Kestrin daemon" dir=in action=allow protocol=TCP localport=$R8 remoteip=$R6 profile=$KestrinProfile enable=yes'
    ${EndIf}
  ${Else}
    ${If} $KestrinPort != ""
      !insertmacro KestrinMustSet '"$SYSDIR\netsh.exe" advfirewall firewall set rule name="Kestrin daemon" new localport=$KestrinPort'
    ${EndIf}
    ${If} $KestrinRemoteIp != ""
      !insertmacro KestrinMustSet '"$SYSDIR\netsh.exe" advfirewall firewall set rule name="Kestrin daemon" new remoteip=$KestrinRemoteIp'
    ${EndIf}
    ${If} $KestrinProfileGiven == 1
      !insertmacro KestrinMustSet '"$SYSDIR\netsh.exe" advfirewall firewall set rule name="Kestrin daemon" new profile=$KestrinProfile'
    ${EndIf}
  ${EndIf}
${EndIf}
