; An installer of the NSIS tests, over the release's header, as the zip
; lays it out (ZIP_LAYOUT). Run silently or not, with the target's name:
;
;   installer.exe [/S] /TARGET=app.exe [/MODE=install|section|uninstall|status]
;
; install    ends the target in .onInit, then installs
; section    ends it in the install section
; uninstall  installs, then runs its uninstaller, which ends it in
;            un.onInit; exits with the uninstaller's exit code
; status     exits with 10 + TASKPROBE_STATUS's answer
!include "${ZIP_LAYOUT}\nsis\taskprobe.nsh"
!include FileFunc.nsh
!include LogicLib.nsh

Name "taskprobe NSIS test"
OutFile "${OUTFILE}"
RequestExecutionLevel user
; Not silent, Setup closes once it has installed: no one presses Close.
AutoCloseWindow true

Var Target
Var Mode

!macro ReadOptions
  ${GetParameters} $R9
  ${GetOptions} $R9 "/TARGET=" $Target
  ${GetOptions} $R9 "/MODE=" $Mode
!macroend

Function .onInit
  !insertmacro ReadOptions
  ; A folder of the target's own, whose name is the run's.
  StrCpy $INSTDIR "$TEMP\$Target.installed"
  ${If} $Mode == "status"
    !insertmacro TASKPROBE_STATUS "$Target"
    Pop $0
    IntOp $0 $0 + 10
    SetErrorLevel $0
    Quit
  ${ElseIf} $Mode == ""
  ${OrIf} $Mode == "install"
    !insertmacro TASKPROBE_END "$Target" "The test target"
  ${EndIf}
FunctionEnd

Section
  ${If} $Mode == "section"
    !insertmacro TASKPROBE_END "$Target" "The test target"
  ${EndIf}
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${If} $Mode == "uninstall"
    ; Run in place, so that its exit code is its own.
    ClearErrors
    ExecWait '"$INSTDIR\uninstall.exe" /S /TARGET=$Target _?=$INSTDIR' $0
    ${If} ${Errors}
      StrCpy $0 99
    ${EndIf}
    SetErrorLevel $0
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
  ${EndIf}
SectionEnd

Function un.onInit
  !insertmacro ReadOptions
  !insertmacro TASKPROBE_END "$Target" "The test target"
FunctionEnd

Section Uninstall
  Delete "$INSTDIR\uninstall.exe"
SectionEnd
