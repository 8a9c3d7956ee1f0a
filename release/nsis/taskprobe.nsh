; taskprobe.nsh: ends a program before Setup replaces its files.
;
;   !include "taskprobe.nsh"
;
;   Function .onInit
;     !insertmacro TASKPROBE_END "app.exe" "App"
;   FunctionEnd
;
; TASKPROBE_END EXE NAME looks for a process that runs EXE, the
; executable's file name alone, never a path; where one runs, asks whether
; to end it (OK ends it, Cancel leaves Setup), ends it, and looks again,
; since another copy may run, until none is left. A silent Setup (/S) ends
; it without asking. Where EXE is still found after it was ended
; TASKPROBE_MAX_ENDS times (10), as when something starts it again each
; time it ends, Setup says that it keeps being started again and quits
; with 3. Where taskprobe cannot tell whether EXE runs, or cannot end it,
; Setup says so and quits, its exit code the status taskprobe gave, 2 or
; 3; where the user cancels, 1. NAME is what the messages call the
; program. It works in .onInit, in a section, and in un.onInit, for the
; uninstaller.
;
; TASKPROBE_STATUS EXE only looks, and leaves taskprobe's status on the
; stack: 0 not running, 1 running, 2 cannot tell (also where taskprobe did
; not run).
;
;   !insertmacro TASKPROBE_STATUS "app.exe"
;   Pop $0
;
; Both embed the 32-bit taskprobe.exe, which finds 32-bit and 64-bit
; programs alike, from ..\x86\taskprobe.exe beside this header, as the
; release's zip lays them out, and run it from $PLUGINSDIR, hidden, with
; the nsExec plug-in that comes with NSIS. They leave the registers as
; they found them.
;
; The messages are language strings with English defaults; to say them
; otherwise, define these before the include, for English, or give
; LangStrings of the same names for other languages. $TASKPROBE_NAME holds
; NAME in them.
;
;   TASKPROBE_TEXT_RUNNING      "$TASKPROBE_NAME is running. OK ends it; Cancel leaves Setup."
;   TASKPROBE_TEXT_CANNOT_TELL  "Setup cannot tell whether $TASKPROBE_NAME is running."
;   TASKPROBE_TEXT_CANNOT_END   "$TASKPROBE_NAME could not be ended. Close it and run Setup again."
;   TASKPROBE_TEXT_RESTARTED    "$TASKPROBE_NAME keeps being started again. Close what starts it and run Setup again."
;
; A program that runs more than ten copies at once looks the same to
; Setup: define TASKPROBE_MAX_ENDS higher before the include.

!ifndef TASKPROBE_NSH
!define TASKPROBE_NSH

!include LogicLib.nsh

; Where this header lies: a macro's own __FILEDIR__ is the script's that
; inserts it.
!define TASKPROBE_DIR "${__FILEDIR__}"

!ifndef TASKPROBE_TEXT_RUNNING
!define TASKPROBE_TEXT_RUNNING "$TASKPROBE_NAME is running. OK ends it; Cancel leaves Setup."
!endif
!ifndef TASKPROBE_TEXT_CANNOT_TELL
!define TASKPROBE_TEXT_CANNOT_TELL "Setup cannot tell whether $TASKPROBE_NAME is running."
!endif
!ifndef TASKPROBE_TEXT_CANNOT_END
!define TASKPROBE_TEXT_CANNOT_END "$TASKPROBE_NAME could not be ended. Close it and run Setup again."
!endif
!ifndef TASKPROBE_TEXT_RESTARTED
!define TASKPROBE_TEXT_RESTARTED "$TASKPROBE_NAME keeps being started again. Close what starts it and run Setup again."
!endif
; One or two copies, or one that the user starts again after being asked,
; take a few ends; under a watcher that starts the program again as soon
; as it ends, ten take a silent Setup about 3 s under Wine.
!ifndef TASKPROBE_MAX_ENDS
!define TASKPROBE_MAX_ENDS 10
!endif
; English, 1033, is every installer's language, with or without a
; language file.
LangString TASKPROBE_RUNNING 1033 "${TASKPROBE_TEXT_RUNNING}"
LangString TASKPROBE_CANNOT_TELL 1033 "${TASKPROBE_TEXT_CANNOT_TELL}"
LangString TASKPROBE_CANNOT_END 1033 "${TASKPROBE_TEXT_CANNOT_END}"
LangString TASKPROBE_RESTARTED 1033 "${TASKPROBE_TEXT_RESTARTED}"

Var TASKPROBE_NAME

; The tool in $PLUGINSDIR, once per Setup.
!macro _TASKPROBE_EMBED
  InitPluginsDir
  ${IfNot} ${FileExists} "$PLUGINSDIR\taskprobe.exe"
    File "/oname=$PLUGINSDIR\taskprobe.exe" "${TASKPROBE_DIR}\..\x86\taskprobe.exe"
  ${EndIf}
!macroend

; Runs taskprobe with ARGS, its status into $R0: 2 where it did not run.
; ExecWait would show a console window for it in a Setup that is not
; silent; nsExec runs it hidden, and leaves its exit code on the stack, or
; "error" where it could not run it.
!macro _TASKPROBE_RUN ARGS
  nsExec::Exec '"$PLUGINSDIR\taskprobe.exe" ${ARGS}'
  Pop $R0
  ${If} $R0 == "error"
    StrCpy $R0 2
  ${EndIf}
!macroend

!macro TASKPROBE_STATUS EXE
  Push $R0
  !insertmacro _TASKPROBE_EMBED
  !insertmacro _TASKPROBE_RUN '"${EXE}"'
  Exch $R0
!macroend

!macro TASKPROBE_END EXE NAME
  Push $R0
  Push $R1
  !insertmacro _TASKPROBE_EMBED
  StrCpy $TASKPROBE_NAME "${NAME}"
  ; How many times it was ended.
  StrCpy $R1 0
  ${Do}
    !insertmacro _TASKPROBE_RUN '"${EXE}"'
    ${If} $R0 == 0
      ${Break}
    ${ElseIf} $R0 == 1
      ; Found again after every end it was given: something starts it
      ; again as soon as it ends, and Setup would never finish.
      ${If} $R1 >= ${TASKPROBE_MAX_ENDS}
        MessageBox MB_OK|MB_ICONSTOP "$(TASKPROBE_RESTARTED)" /SD IDOK
        SetErrorLevel 3
        Quit
      ${EndIf}
      ${IfNot} ${Silent}
      ${AndIf} ${Cmd} `MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "$(TASKPROBE_RUNNING)" /SD IDOK IDCANCEL`
        SetErrorLevel 1
        Quit
      ${EndIf}
      ; Then it is looked for again: another copy may run.
      !insertmacro _TASKPROBE_RUN '/k "${EXE}"'
      ${If} $R0 != 0
        ; 2 where taskprobe could not tell or did not run; whatever else
        ; it answered, the program was not ended.
        ${If} $R0 != 2
          StrCpy $R0 3
        ${EndIf}
        MessageBox MB_OK|MB_ICONSTOP "$(TASKPROBE_CANNOT_END)" /SD IDOK
        SetErrorLevel $R0
        Quit
      ${EndIf}
      IntOp $R1 $R1 + 1
    ${Else}
      MessageBox MB_OK|MB_ICONSTOP "$(TASKPROBE_CANNOT_TELL)" /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${Loop}
  Pop $R1
  Pop $R0
!macroend

!endif
