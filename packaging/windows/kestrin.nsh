; What the installer's steps share: the data folder and the check of a command that must work.
!ifndef KESTRIN_NSH
!define KESTRIN_NSH

; The service's data folder, %ProgramData%\Kestrin daemon, into OUT.
!macro KestrinDataFolder OUT
  ReadEnvStr ${OUT} PROGRAMDATA
  ${If} ${OUT} == ""
    !insertmacro KestrinFail "The ProgramData folder is not known (PROGRAMDATA is not set)."
  ${EndIf}
  StrCpy ${OUT} "${OUT}\Kestrin daemon"
!macroend

; Runs the command line and stops the installation unless it exits with 0: the folders' ACLs
; are what keeps the program and its configuration from being changed by others.
!macro KestrinMustRun COMMAND
  nsExec::ExecToLog '${COMMAND}'
  Pop $0
  ${If} $0 != 0
    !insertmacro KestrinFail `The installation failed: $0 from ${COMMAND}`
  ${EndIf}
!macroend

; Runs a command line that applies a setting of the service or its firewall rule, once the
; service is registered; where it does not exit with 0, the installation is undone
; (KestrinUndoInstall) and ends saying why, with the command's first line of output.
!macro KestrinMustSet COMMAND
  nsExec::ExecToStack '${COMMAND}'
  Pop $0
  Pop $1
  ${If} $0 != 0
    Push $1
    Call KestrinFirstLine
    Pop $1
    Call KestrinUndoInstall
    !insertmacro KestrinFail `The installation was undone: ${COMMAND} failed with $0 ($1).`
  ${EndIf}
!macroend

; Well-known SIDs, so that the ACLs do not depend on the system's language.
!define KESTRIN_ADMINISTRATORS "*S-1-5-32-544"
!define KESTRIN_SYSTEM "*S-1-5-18"
!define KESTRIN_USERS "*S-1-5-32-545"
!define KESTRIN_SERVICE_ACCOUNT "NT SERVICE\kestrin-daemon"

; Makes FOLDER and everything in it owned by Administrators, with no ACL entries but the
; inheritable ones GRANTS names: nothing inherited from the folder above (a folder made under
; a volume's root would let Users add files), no entries left by whoever made it before.
!macro KestrinOwnFolder FOLDER GRANTS
  !insertmacro KestrinMustRun '"$SYSDIR\icacls.exe" "${FOLDER}" /setowner ${KESTRIN_ADMINISTRATORS} /T /C /Q'
  !insertmacro KestrinMustRun '"$SYSDIR\icacls.exe" "${FOLDER}" /reset /T /C /Q'
  !insertmacro KestrinMustRun '"$SYSDIR\icacls.exe" "${FOLDER}" /inheritance:r /grant:r ${GRANTS} /C /Q'
!macroend

!endif
