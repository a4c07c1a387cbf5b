; Installer of the Orvantis Print Agent for Windows (Inno Setup 6.4).
;
; Built by the build's "installer" target, which passes the version and the files:
;   cmake --build build-mingw --target installer      (ISCC.exe under Wine)
;   cmake --build --preset msvc-packaged --target installer
; By hand: iscc /DAppVersion=1.4.0 /DAgentExe=<packaged exe> /DOutputDir=<folder> orvantis-agent.iss
; (/DArch=x86 for the 32-bit agent).
;
; It installs for the current user only, without elevation, into a folder that user can write:
; the agent keeps its settings file (.env) and its logs folder beside its executable. The
; self-update starts the installer with /VERYSILENT /NORESTART /SUPPRESSMSGBOXES and ends
; itself; the installer waits for it to let go of its executable, replaces it and starts the
; new version. The settings file is never part of the installation, so an update keeps it.

#ifndef AppVersion
  #error Define AppVersion: the build passes its version
#endif
#ifndef AgentExe
  #error Define AgentExe: the packaged agent to install
#endif
#ifndef Arch
  #define Arch "x64"
#endif
#ifndef OutputDir
  #define OutputDir "."
#endif
#define RepoDir AddBackslash(SourcePath) + "..\.."
#define AppName "Orvantis Agent"
#define AppExeName "orvantis-agent.exe"
#define TaskXmlName "orvantis-agent-task.xml"
#define RunValueName "OrvantisAgent"
#define InstallMutex "OrvantisAgentSetup"

#if Arch != "x64" && Arch != "x86"
  #error Arch must be x64 or x86
#endif

[Setup]
; The same AppId for every version, so that a new version installs over the old one.
AppId={{6F1C2B7A-3D54-4E8B-9C1E-5A7D0F2B8C43}
AppName={#AppName}
AppVersion={#AppVersion}
AppVerName={#AppName} {#AppVersion}
AppPublisher=Orvantis Impresión
VersionInfoVersion={#AppVersion}
VersionInfoProductName={#AppName}
DefaultDirName={localappdata}\Programs\OrvantisAgent
DisableDirPage=yes
DisableProgramGroupPage=yes
PrivilegesRequired=lowest
OutputDir={#OutputDir}
OutputBaseFilename=OrvantisAgentSetup-{#AppVersion}-{#Arch}
#if Arch == "x64"
ArchitecturesAllowed=x64compatible
ArchitecturesInstallIn64BitMode=x64compatible
#endif
Compression=lzma2
SolidCompression=yes
WizardStyle=modern
ShowLanguageDialog=no
SetupLogging=yes
; PrepareToInstall ends the old agent itself; the Restart Manager would ask instead.
CloseApplications=no
RestartApplications=no
RestartIfNeededByRun=no
UninstallDisplayName={#AppName}
UninstallDisplayIcon={app}\{#AppExeName}

[Languages]
Name: "es"; MessagesFile: "compiler:Languages\Spanish.isl"

[Dirs]
Name: "{app}\logs"

[Files]
Source: "{#AgentExe}"; DestDir: "{app}"; DestName: "{#AppExeName}"; Flags: ignoreversion
Source: "{#RepoDir}\config.example.env"; DestDir: "{app}"; Flags: ignoreversion

[Icons]
Name: "{userprograms}\{#AppName}"; Filename: "{app}\{#AppExeName}"; WorkingDir: "{app}"

[Registry]
; The start at log-in of older versions, and of an installation whose task the scheduler refused:
; removed before the task is registered, and at uninstallation.
Root: HKCU; Subkey: "Software\Microsoft\Windows\CurrentVersion\Run"; ValueName: "{#RunValueName}"; \
  ValueType: none; Flags: deletevalue uninsdeletevalue

[UninstallRun]
Filename: "{sys}\schtasks.exe"; Parameters: "/Delete /TN ""{code:TaskName}"" /F"; Flags: runhidden; \
  RunOnceId: "DeleteTask"
Filename: "{sys}\taskkill.exe"; Parameters: "/F /IM {#AppExeName}"; Flags: runhidden; \
  RunOnceId: "StopAgent"

[UninstallDelete]
Type: files; Name: "{app}\{#TaskXmlName}"
Type: files; Name: "{app}\orvantis-agent.lock"
Type: dirifempty; Name: "{app}"
; The agent's folder for the documents it prints: the PDFs of an agent that was ended mid-job,
; then the folders themselves when nothing else is in them.
Type: files; Name: "{localappdata}\Orvantis\PrintAgent\tmp\job-*.pdf"
Type: dirifempty; Name: "{localappdata}\Orvantis\PrintAgent\tmp"
Type: dirifempty; Name: "{localappdata}\Orvantis\PrintAgent"
Type: dirifempty; Name: "{localappdata}\Orvantis"

[Code]
const
  WaitForAgentSeconds = 20;
  WaitForOtherSetupSeconds = 120;

function TaskName(Param: String): String;
begin
  Result := 'OrvantisAgent-' + GetUserNameString;
end;

function AgentExe: String;
begin
  Result := ExpandConstant('{app}\{#AppExeName}');
end;

{ True while a process holds the file open (a running executable cannot be opened for
  writing without sharing). }
function FileInUse(const Path: String): Boolean;
var
  Stream: TFileStream;
begin
  Result := False;
  if not FileExists(Path) then
    Exit;
  try
    Stream := TFileStream.Create(Path, fmOpenReadWrite or fmShareExclusive);
    Stream.Free;
  except
    Result := True;
  end;
end;

function WaitUntilFree(const Path: String; Seconds: Integer): Boolean;
var
  I: Integer;
begin
  for I := 1 to Seconds * 2 do
  begin
    if not FileInUse(Path) then
    begin
      Result := True;
      Exit;
    end;
    Sleep(500);
  end;
  Result := not FileInUse(Path);
end;

{ One installation at a time: a second installer (two updates, or an update while the user
  installs by hand) waits for the first, then goes on; one that waits in vain refuses. }
function InitializeSetup: Boolean;
var
  I: Integer;
begin
  for I := 1 to WaitForOtherSetupSeconds * 2 do
  begin
    if not CheckForMutexes('{#InstallMutex}') then
      Break;
    if I = 1 then
      Log('Esperando a que termine otra instalación del agente');
    Sleep(500);
  end;
  Result := not CheckForMutexes('{#InstallMutex}');
  if Result then
  begin
    CreateMutex('{#InstallMutex}');
    Log('Instalación del agente en curso');
  end
  else
    Log('Otra instalación del agente sigue en marcha; esta no continúa');
end;

{ The self-update starts this installer and ends the agent about a second later: give it time
  to let go of its executable. An agent still running after that was started otherwise; it is
  ended, and the installation stops before any file is touched if it will not end. }
function PrepareToInstall(var NeedsRestart: Boolean): String;
var
  Code: Integer;
begin
  Result := '';
  if WaitUntilFree(AgentExe, WaitForAgentSeconds) then
    Exit;
  Log('El agente sigue en marcha tras ' + IntToStr(WaitForAgentSeconds) + ' s; se detiene');
  Exec(ExpandConstant('{sys}\taskkill.exe'), '/F /IM {#AppExeName}', '', SW_HIDE,
    ewWaitUntilTerminated, Code);
  if not WaitUntilFree(AgentExe, 10) then
    Result := 'El agente sigue en marcha y no se puede reemplazar. Ciérralo y vuelve a intentarlo.';
end;

function XmlText(const S: String): String;
begin
  Result := S;
  StringChangeEx(Result, '&', '&amp;', True);
  StringChangeEx(Result, '<', '&lt;', True);
  StringChangeEx(Result, '>', '&gt;', True);
  StringChangeEx(Result, '"', '&quot;', True);
end;

{ The start at log-in: a scheduled task of this user. Windows gives a task no restart for a
  program that ends with an error (RestartOnFailure covers only a start that fails), so the
  log-on trigger repeats every minute for the first half hour, and a network that connects
  later starts it too; a run while the agent runs is ignored, so it never runs twice. No time
  limit (the default ends a task after 72 hours), on battery too, at normal priority. The
  description names the program too, for whoever looks at the task in the scheduler. }
function TaskXml: String;
var
  User, NL: String;
begin
  NL := #13#10;
  User := XmlText(GetEnv('USERDOMAIN') + '\' + GetUserNameString);
  Result :=
    '<?xml version="1.0" encoding="UTF-16"?>' + NL +
    '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">' + NL +
    '  <RegistrationInfo><Description>{#AppName}: arranque al iniciar sesión (' + XmlText(AgentExe) +
      ')</Description></RegistrationInfo>' + NL +
    '  <Triggers>' + NL +
    '    <LogonTrigger>' + NL +
    '      <Enabled>true</Enabled>' + NL +
    '      <UserId>' + User + '</UserId>' + NL +
    '      <Repetition><Interval>PT1M</Interval><Duration>PT30M</Duration><StopAtDurationEnd>false</StopAtDurationEnd></Repetition>' + NL +
    '    </LogonTrigger>' + NL +
    '    <EventTrigger>' + NL +
    '      <Enabled>true</Enabled>' + NL +
    '      <Delay>PT30S</Delay>' + NL +
    '      <Subscription>&lt;QueryList&gt;&lt;Query Id="0" Path="Microsoft-Windows-NetworkProfile/Operational"&gt;&lt;Select Path="Microsoft-Windows-NetworkProfile/Operational"&gt;*[System[(EventID=10000)]]&lt;/Select&gt;&lt;/Query&gt;&lt;/QueryList&gt;</Subscription>' + NL +
    '    </EventTrigger>' + NL +
    '  </Triggers>' + NL +
    '  <Principals>' + NL +
    '    <Principal id="Author">' + NL +
    '      <UserId>' + User + '</UserId>' + NL +
    '      <LogonType>InteractiveToken</LogonType>' + NL +
    '      <RunLevel>LeastPrivilege</RunLevel>' + NL +
    '    </Principal>' + NL +
    '  </Principals>' + NL +
    '  <Settings>' + NL +
    '    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>' + NL +
    '    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>' + NL +
    '    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>' + NL +
    '    <AllowHardTerminate>true</AllowHardTerminate>' + NL +
    '    <StartWhenAvailable>true</StartWhenAvailable>' + NL +
    '    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>' + NL +
    '    <AllowStartOnDemand>true</AllowStartOnDemand>' + NL +
    '    <Enabled>true</Enabled>' + NL +
    '    <Hidden>false</Hidden>' + NL +
    '    <RunOnlyIfIdle>false</RunOnlyIfIdle>' + NL +
    '    <WakeToRun>false</WakeToRun>' + NL +
    '    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>' + NL +
    '    <Priority>5</Priority>' + NL +
    '    <RestartOnFailure><Interval>PT1M</Interval><Count>10</Count></RestartOnFailure>' + NL +
    '  </Settings>' + NL +
    '  <Actions Context="Author">' + NL +
    '    <Exec>' + NL +
    '      <Command>' + XmlText(AgentExe) + '</Command>' + NL +
    '      <WorkingDirectory>' + XmlText(ExpandConstant('{app}')) + '</WorkingDirectory>' + NL +
    '    </Exec>' + NL +
    '  </Actions>' + NL +
    '</Task>' + NL;
end;

{ The task file as schtasks /XML reads it on every Windows: UTF-16 LE after a byte-order mark.
  Without the mark it is read in the ANSI code page, and a path such as C:\Users\Núñez\...
  arrives garbled. A String of Pascal Script is UTF-16 LE already: its bytes go out as they are. }
function SaveUtf16File(const Path, Text: String): Boolean;
var
  Stream: TFileStream;
  Data: String;
begin
  Result := False;
  Data := #$FEFF + Text;
  try
    Stream := TFileStream.Create(Path, fmCreate);
    try
      Stream.WriteBuffer(Data, Length(Data) * 2);
      Result := True;
    finally
      Stream.Free;
    end;
  except
    Log('No se pudo escribir ' + Path + ': ' + GetExceptionMessage);
  end;
end;

{ Registers the task; false when the scheduler would not take it. The scheduler service may
  still be starting (a fresh Wine prefix), so a refusal is tried again. }
function RegisterTask: Boolean;
var
  Xml: String;
  Code, I: Integer;
begin
  Result := False;
  Xml := ExpandConstant('{app}\{#TaskXmlName}');
  if not SaveUtf16File(Xml, TaskXml) then
    Exit;
  for I := 1 to 5 do
  begin
    if Exec(ExpandConstant('{sys}\schtasks.exe'),
        '/Create /XML "' + Xml + '" /TN "' + TaskName('') + '" /F', '', SW_HIDE,
        ewWaitUntilTerminated, Code) and (Code = 0) then
    begin
      Result := True;
      Exit;
    end;
    Log('schtasks /Create terminó con ' + IntToStr(Code));
    Sleep(2000);
  end;
end;

{ Started through its task, so that the task's own runs see it and start no second one; where
  the task does not run it (Wine's scheduler runs none), started directly. }
procedure StartAgent;
var
  Code, I: Integer;
begin
  if Exec(ExpandConstant('{sys}\schtasks.exe'), '/Run /TN "' + TaskName('') + '"', '', SW_HIDE,
      ewWaitUntilTerminated, Code) and (Code = 0) then
    for I := 1 to 20 do
    begin
      if FileInUse(AgentExe) then
        Exit;
      Sleep(500);
    end;
  Log('La tarea no arrancó el agente; se arranca directamente');
  if not Exec(AgentExe, '', ExpandConstant('{app}'), SW_SHOWNORMAL, ewNoWait, Code) then
    Log('No se pudo arrancar el agente: ' + SysErrorMessage(Code));
end;

procedure CurStepChanged(CurStep: TSetupStep);
begin
  if CurStep = ssPostInstall then
  begin
    { Without a task the agent still starts at log-in, only without the retries. }
    if not RegisterTask then
      RegWriteStringValue(HKCU, 'Software\Microsoft\Windows\CurrentVersion\Run', '{#RunValueName}',
        '"' + AgentExe + '"');
    StartAgent;
  end;
end;

{ The agent's setup page, as the agent serves it: the port of AGENT_HTTP_PORT when the user's
  environment names one, else the default. }
function SetupAddress: String;
var
  Port: Integer;
begin
  Port := StrToIntDef(GetEnv('AGENT_HTTP_PORT'), 7171);
  if (Port < 1) or (Port > 65535) then
    Port := 7171;
  Result := 'http://localhost:' + IntToStr(Port) + '/setup';
end;

{ The last page of an installation by hand. An agent without an account (no .env yet) opens its
  setup page in the browser as it starts: the page says so, with the address to type if no
  browser appears. }
procedure CurPageChanged(CurPageID: Integer);
begin
  if (CurPageID <> wpFinished) or FileExists(ExpandConstant('{app}\.env')) then
    Exit;
  WizardForm.FinishedLabel.Caption :=
    'Se ha instalado {#AppName} y ya está en marcha.' + #13#10#13#10 +
    'Ahora se abre en el navegador la página de configuración, donde conectas el agente con tu ' +
    'cuenta:' + #13#10 + SetupAddress + #13#10#13#10 +
    'Si no se abre, escribe esa dirección en el navegador.';
  WizardForm.AdjustLabelHeight(WizardForm.FinishedLabel);
end;

{ The settings file holds the account and the logs its history: both stay, so that installing
  again goes on with the same account. An uninstallation by hand asks whether to remove them. }
procedure CurUninstallStepChanged(CurUninstallStep: TUninstallStep);
var
  App: String;
begin
  if CurUninstallStep <> usPostUninstall then
    Exit;
  App := ExpandConstant('{app}');
  if not UninstallSilent and (FileExists(App + '\.env') or DirExists(App + '\logs')) and
      (MsgBox('¿Borrar también la cuenta del agente (.env) y sus registros?' + #13#10#13#10 +
        'Si los conservas, al instalar de nuevo el agente sigue con la misma cuenta.',
        mbConfirmation, MB_YESNO or MB_DEFBUTTON2) = IDYES) then
  begin
    DeleteFile(App + '\.env');
    DelTree(App + '\logs', True, True, True);
  end;
  RemoveDir(App);
end;
