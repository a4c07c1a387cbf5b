; Installer of the Orvantis Print Agent for Windows (Inno Setup 6.3 or later).
;
; Input: the packaged MSVC build (its self-update hands over to this installer).
;   cmake --preset msvc-packaged
;   cmake --build --preset msvc-packaged
;   iscc packaging\windows\orvantis-agent.iss
; The 32-bit agent:
;   iscc /DArch=x86 /DBuildDir=<dir of its orvantis-agent.exe> packaging\windows\orvantis-agent.iss
; Other definitions: /DAppVersion=1.4.1, /DOutputDir=<folder of the installer>.
;
; It installs for the current user only, without elevation, into a folder that user can write:
; the agent keeps its settings file (.env) and its logs folder beside its executable. The
; self-update starts the installer with /VERYSILENT /NORESTART /SUPPRESSMSGBOXES and ends
; itself; the installer waits for it to let go of its executable, replaces it and starts the
; new version. The settings file is never part of the installation, so an update keeps it.

#ifndef AppVersion
  #define AppVersion "1.4.0"
#endif
#ifndef Arch
  #define Arch "x64"
#endif
#ifndef BuildDir
  #define BuildDir AddBackslash(SourcePath) + "..\..\build-msvc-packaged\Release"
#endif
#ifndef OutputDir
  #define OutputDir AddBackslash(SourcePath) + "..\..\build-installer"
#endif
#define RepoDir AddBackslash(SourcePath) + "..\.."
#define AppName "Orvantis Agent"
#define AppExeName "orvantis-agent.exe"
#define RunValueName "OrvantisAgent"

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
OutputBaseFilename=OrvantisAgent-Setup-{#AppVersion}-{#Arch}
#if Arch == "x64"
ArchitecturesAllowed=x64compatible
ArchitecturesInstallIn64BitMode=x64compatible
#endif
Compression=lzma2
SolidCompression=yes
WizardStyle=modern
ShowLanguageDialog=no
SetupLogging=yes
; An agent started by hand (not by the self-update) is closed before its executable is
; replaced; the [Run] entry starts the new one, not the Restart Manager.
CloseApplications=force
CloseApplicationsFilter={#AppExeName}
RestartApplications=no
RestartIfNeededByRun=no
UninstallDisplayName={#AppName}
UninstallDisplayIcon={app}\{#AppExeName}

[Languages]
Name: "es"; MessagesFile: "compiler:Languages\Spanish.isl"

[Dirs]
Name: "{app}\logs"

[Files]
Source: "{#BuildDir}\{#AppExeName}"; DestDir: "{app}"; Flags: ignoreversion
Source: "{#RepoDir}\config.example.env"; DestDir: "{app}"; Flags: ignoreversion

[Icons]
Name: "{userprograms}\{#AppName}"; Filename: "{app}\{#AppExeName}"; WorkingDir: "{app}"

[Registry]
; Starts the agent at every log-in of this user.
Root: HKCU; Subkey: "Software\Microsoft\Windows\CurrentVersion\Run"; ValueType: string; \
  ValueName: "{#RunValueName}"; ValueData: """{app}\{#AppExeName}"""; Flags: uninsdeletevalue

[Run]
; postinstall without skipifsilent: a silent installation (the self-update's) runs it too,
; which is what restarts the agent after an update.
Filename: "{app}\{#AppExeName}"; WorkingDir: "{app}"; Description: "Iniciar {#AppName}"; \
  Flags: nowait postinstall runasoriginaluser

[UninstallRun]
Filename: "{sys}\taskkill.exe"; Parameters: "/F /IM {#AppExeName}"; Flags: runhidden; \
  RunOnceId: "StopAgent"

[UninstallDelete]
; The settings file holds the agent's credential; nothing of it stays behind.
Type: files; Name: "{app}\.env"
Type: filesandordirs; Name: "{app}\logs"
Type: dirifempty; Name: "{app}"

[Code]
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

{ The self-update starts this installer and ends the agent about a second later: give it up
  to 20 seconds before the files are replaced. An agent that is still running after that was
  started by hand; the Restart Manager (CloseApplications) closes it. }
function PrepareToInstall(var NeedsRestart: Boolean): String;
var
  Exe: String;
  I: Integer;
begin
  Result := '';
  Exe := ExpandConstant('{app}\{#AppExeName}');
  for I := 1 to 40 do
  begin
    if not FileInUse(Exe) then
      Exit;
    Sleep(500);
  end;
  Log('El agente sigue en marcha tras 20 s; lo cerrará el Restart Manager');
end;
