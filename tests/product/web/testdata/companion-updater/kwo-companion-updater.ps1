# KWO Companion auto-updater: run at Windows login and every hour. Reads the relay's updater
# manifest, checks the operator's release signature with the key pinned at install time, and when
# the signed program or library differs from what is installed downloads the payload, checks both
# files, stops the running Companion, replaces the files atomically and starts it again.
# KWO_R1C2I_COMPANION_AUTOUPDATER_SHELL=1
# KWO_R1C2J_ONE_LINE_COMPANION_BOOTSTRAP_MANIFESTFIX=1
# KWO_R1C2P_STRONG_COMPANION_STOP_ATOMIC_REPLACE=1
param(
    [string]$BaseUrl = 'http://198.18.0.1:8390',
    [switch]$Quiet
)

$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
[Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12

$BaseUrl = $BaseUrl.Trim().TrimEnd('/')
# The wallet page of this relay calls the Companion from the relay's own origin.
$WebOrigin = ([Uri]$BaseUrl).GetLeftPart([UriPartial]::Authority)
$Markers = @(
    'KWO_R1C2I_COMPANION_AUTOUPDATER_SHELL=1',
    'KWO_R1C2J_ONE_LINE_COMPANION_BOOTSTRAP_MANIFESTFIX=1',
    'KWO_R1C2P_STRONG_COMPANION_STOP_ATOMIC_REPLACE=1'
)
# The release signer's public key, pinned when this updater was served. Empty when the relay
# published none.
$ReleaseKeyXml = '<RSAKeyValue><Modulus>wuiI20ZNS2aVqLmh5wkNwznofxn1oJq0DhHuXiGCb/8kKkVfZkMHd3fQHzi4OcbgkubFhPI8oCeP+4HLHdbmYW+HCM1Dc8aapkDi6JfwlAYUrOulKGCwq73+1WWhrEr7DdR2NDVgdj+V22wwJqd3qSBA5v9LD2YuOXgWlNTjssNXd7MXy3Dk/cYMQo12Nh0nADvjZf9DKjPGzL+ardvtHjWpsPkXRPFxnMcqRpP52hgGOUZr4ZIwb6HGiHF/n4s+084xPZmBWnasWf60C1K6yfBS+/lCcDbvKlpIgHI6FCBnPL0cp638EwEDZWLSoaNYJSUfmYf62BGcJEAAsMXErwjUYrBNT6jVCFgvsvI9hgTQdxpYGeGw9rRCZFj0BWyUzzlZMwbTIkLkke7Nh45f386e1CBsbE0WUJZPR8O+ypOWLBlQapfRwdD6bsufgjoFbQRy7NGzHRDcMS2FL3YZj79NXGNu6uqTIxetsIIZ0Va6fVCoNSaDGcNoFMzCZwa1</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>'
$ReleaseMarkerMembers = @(
    'r1c2i_companion_autoupdater_shell_marker',
    'r1c2j_one_line_companion_bootstrap_manifestfix_marker',
    'r1c2n_powershell_oneline_balance_scan_precheck_marker',
    'r1c2o_autoupdate_hardening_cachefix_marker',
    'r1c2p_strong_companion_stop_atomic_replace_marker',
    'r1c2q_resilient_public_payload_verify_marker',
    'r1c2r_human_readable_tx_preview_risk_shield_marker',
    'r1c2s_productized_simple_wallet_obrin_marker',
    'r1c2t_unified_portfolio_security_center_marker',
    'r1c2u_wallet_actionable_multichain_addressbook_marker',
    'companion_autoupdater_shell_marker',
    'marker',
    'markers'
)

$InstallRoot = Join-Path $env:LOCALAPPDATA 'KWO'
$CompanionDir = Join-Path $InstallRoot 'Companion'
$UpdaterDir = Join-Path $InstallRoot 'CompanionUpdater'
$LogDir = Join-Path $InstallRoot 'Logs'
$LogFile = Join-Path $LogDir 'kwo-companion-updater.log'
$StatePath = Join-Path $UpdaterDir 'state.json'
$ExeName = 'kwo_windows_amd64_companion.exe'
$DllName = 'xolun_lattice_phase2_ci.dll'
$ProcessName = 'kwo_windows_amd64_companion'
$ListenAddress = '127.0.0.1:28999'
$CompanionPort = 28999
$HealthUrl = 'http://127.0.0.1:28999/health'
$ManifestUrl = $BaseUrl + '/api/v1/companion/updater-manifest?platform=windows-amd64'
$InstalledExe = Join-Path $CompanionDir $ExeName
$InstalledDll = Join-Path $CompanionDir $DllName

foreach ($Dir in @($CompanionDir, $UpdaterDir, $LogDir)) {
    New-Item -ItemType Directory -Force -Path $Dir | Out-Null
}

function Write-Log([string]$Message) {
    $Line = '[' + (Get-Date).ToString('s') + '] ' + $Message
    Add-Content -LiteralPath $LogFile -Value $Line -Encoding UTF8
    if (-not $Quiet) {
        Write-Host $Line
    }
}

function Test-ManifestMember($Manifest, [string]$Name) {
    $Member = $Manifest.PSObject.Properties[$Name]
    return ($null -ne $Member -and $null -ne $Member.Value -and ([string]$Member.Value).Trim() -ne '')
}

function Get-CompanionProcessIds {
    $Ids = New-Object 'System.Collections.Generic.HashSet[int]'
    foreach ($P in @(Get-Process -Name $ProcessName -ErrorAction SilentlyContinue)) {
        [void]$Ids.Add([int]$P.Id)
    }
    foreach ($P in @(Get-CimInstance -ClassName Win32_Process -ErrorAction SilentlyContinue)) {
        $CommandLine = [string]$P.CommandLine
        $ByExe = ([string]$P.Name -ieq $ExeName) -or ([string]$P.ExecutablePath).EndsWith('\' + $ExeName, [StringComparison]::OrdinalIgnoreCase)
        $ByListen = $CommandLine.Contains($ListenAddress) -or ($CommandLine -match 'client-scannerd.*28999')
        if ($ByExe -or $ByListen) {
            [void]$Ids.Add([int]$P.ProcessId)
        }
    }
    foreach ($C in @(Get-NetTCPConnection -LocalPort $CompanionPort -ErrorAction SilentlyContinue)) {
        if ([int]$C.OwningProcess -gt 0) {
            [void]$Ids.Add([int]$C.OwningProcess)
        }
    }
    [void]$Ids.Remove($PID)
    return @($Ids | Sort-Object)
}

function Stop-OldCompanion {
    for ($Round = 1; $Round -le 12; $Round++) {
        $Found = @(Get-CompanionProcessIds)
        if ($Found.Count -eq 0) {
            return
        }
        foreach ($Id in $Found) {
            if ($Id -eq $PID) {
                continue
            }
            $P = Get-Process -Id $Id -ErrorAction SilentlyContinue
            if ($null -ne $P) {
                try { [void]$P.CloseMainWindow() } catch { }
                Stop-Process -Id $Id -Force -ErrorAction SilentlyContinue
            }
        }
        Start-Sleep -Milliseconds 750
    }
    $Left = @(Get-CompanionProcessIds)
    if ($Left.Count -gt 0) {
        throw ('old Companion still running or port 28999 still occupied: pid(s) ' + ($Left -join ','))
    }
}

function Wait-FileUnlocked([string]$Label, [string]$Path) {
    if (-not (Test-Path -LiteralPath $Path -PathType Leaf)) {
        return
    }
    for ($Try = 1; $Try -le 30; $Try++) {
        try {
            $Stream = [System.IO.File]::Open($Path, [System.IO.FileMode]::Open, [System.IO.FileAccess]::ReadWrite, [System.IO.FileShare]::None)
            $Stream.Close()
            return
        } catch {
            Start-Sleep -Milliseconds 500
        }
    }
    throw ($Label + ' is still locked after stopping Companion: ' + $Path)
}

function Replace-CompanionFile([string]$Label, [string]$Source, [string]$Target) {
    for ($Attempt = 1; $Attempt -le 6; $Attempt++) {
        $Stamp = Get-Date -Format 'yyyyMMdd_HHmmss'
        $NewCopy = $Target + '.new.' + $Stamp
        try {
            Stop-OldCompanion
            Wait-FileUnlocked $Label $Target
            Copy-Item -LiteralPath $Source -Destination $NewCopy -Force
            if (Test-Path -LiteralPath $Target) {
                Move-Item -LiteralPath $Target -Destination ($Target + '.bak.' + $Stamp) -Force
            }
            Move-Item -LiteralPath $NewCopy -Destination $Target -Force
            return
        } catch {
            $Reason = $_.Exception.Message
            Remove-Item -LiteralPath $NewCopy -Force -ErrorAction SilentlyContinue
            if ($Attempt -ge 6) {
                throw ($Label + ' replace failed after strong stop: ' + $Reason)
            }
            Write-Log ($Label + ' replace attempt ' + $Attempt + ' failed; retrying after stronger stop: ' + $Reason)
            Start-Sleep -Seconds 2
        }
    }
}

function Start-Companion {
    $Running = @(Get-CompanionProcessIds)
    if ($Running.Count -gt 0) {
        Write-Log ('Companion already running after update: pid(s) ' + ($Running -join ','))
        return
    }
    Start-Process -FilePath $InstalledExe -WorkingDirectory $CompanionDir -WindowStyle Minimized -ArgumentList @('client-scannerd', '-net', 'mainnet', '-listen', '127.0.0.1:28999', '-web-origins', $WebOrigin) | Out-Null
}

function Assert-PayloadFile([string]$Label, [string]$Path, [string]$Expected) {
    if (-not (Test-Path -LiteralPath $Path -PathType Leaf)) {
        throw ($Label + ' missing: ' + $Path)
    }
    if ([string]::IsNullOrWhiteSpace($Expected)) {
        throw ($Label + ' expected SHA256 missing from manifest')
    }
    $Want = $Expected.Trim().ToLowerInvariant()
    $Actual = (Get-FileHash -Algorithm SHA256 -LiteralPath $Path).Hash.ToLowerInvariant()
    if ($Actual -ne $Want) {
        throw ($Label + ' SHA256 mismatch: actual=' + $Actual + ' expected=' + $Want)
    }
    Unblock-File -LiteralPath $Path
}

try {
    # 1. The manifest.
    $Manifest = Invoke-RestMethod -UseBasicParsing -TimeoutSec 25 -Uri $ManifestUrl
    if ($Manifest.ok -ne $true) {
        throw 'manifest ok=false'
    }
    if (-not (Test-ManifestMember $Manifest 'windows_payload_zip_url')) {
        throw 'manifest windows_payload_zip_url missing'
    }
    if (-not (Test-ManifestMember $Manifest 'companion_exe_sha256')) {
        throw 'manifest companion_exe_sha256 missing'
    }
    if (-not (Test-ManifestMember $Manifest 'runtime_dll_sha256')) {
        throw 'manifest runtime_dll_sha256 missing'
    }
    $HasMarker = $false
    foreach ($Name in $ReleaseMarkerMembers) {
        if ($null -ne $Manifest.PSObject.Properties[$Name]) {
            $HasMarker = $true
        }
    }
    if (-not $HasMarker) {
        Write-Log 'WARNING: manifest marker missing or from older relay; continuing because payload URL and SHA256 fields will be verified.'
    }

    # 2. The release signature, before anything is downloaded: the manifest's digests count only
    # when the pinned key signed them.
    if ([string]::IsNullOrWhiteSpace($ReleaseKeyXml)) {
        throw 'no release key pinned; reinstall from a relay that publishes one'
    }
    if (-not (Test-ManifestMember $Manifest 'release_statement') -or -not (Test-ManifestMember $Manifest 'release_signature_b64')) {
        throw 'manifest signature missing'
    }
    $Statement = [string]$Manifest.release_statement
    $SignatureValid = $false
    $Rsa = New-Object System.Security.Cryptography.RSACryptoServiceProvider
    try {
        $Rsa.FromXmlString($ReleaseKeyXml)
        $SignatureBytes = [Convert]::FromBase64String([string]$Manifest.release_signature_b64)
        $SignatureValid = $Rsa.VerifyData([System.Text.Encoding]::UTF8.GetBytes($Statement), 'SHA256', $SignatureBytes)
    } catch {
        $SignatureValid = $false
    } finally {
        $Rsa.Dispose()
    }
    if (-not $SignatureValid) {
        throw 'manifest signature invalid'
    }
    $Signed = @{}
    foreach ($StatementLine in ($Statement -split "`n")) {
        $At = $StatementLine.IndexOf('=')
        if ($At -gt 0) {
            $Signed[$StatementLine.Substring(0, $At)] = $StatementLine.Substring($At + 1)
        }
    }
    if ([string]$Signed['platform'] -ne 'windows-amd64' -or
        ([string]$Signed['companion_exe_sha256']).ToLowerInvariant() -ne ([string]$Manifest.companion_exe_sha256).Trim().ToLowerInvariant() -or
        ([string]$Signed['runtime_dll_sha256']).ToLowerInvariant() -ne ([string]$Manifest.runtime_dll_sha256).Trim().ToLowerInvariant()) {
        throw 'manifest signature does not cover these files'
    }
    $SignedExeSha256 = ([string]$Signed['companion_exe_sha256']).ToLowerInvariant()
    $SignedDllSha256 = ([string]$Signed['runtime_dll_sha256']).ToLowerInvariant()

    # 3. Nothing to do when the installed files are the signed ones.
    if (Test-Path -LiteralPath $StatePath -PathType Leaf) {
        $State = $null
        try {
            $State = Get-Content -LiteralPath $StatePath -Raw | ConvertFrom-Json
        } catch {
            $State = $null
        }
        if ($null -ne $State -and
            [string]$State.companion_sha256 -eq $SignedExeSha256 -and
            [string]$State.runtime_dll_sha256 -eq $SignedDllSha256 -and
            (Test-Path -LiteralPath $InstalledExe -PathType Leaf) -and
            (Test-Path -LiteralPath $InstalledDll -PathType Leaf)) {
            Write-Log 'Already latest. Starting Companion if needed.'
            Start-Companion
            exit 0
        }
    }

    # 4. The payload.
    $PayloadUrl = ([string]$Manifest.windows_payload_zip_url).Trim()
    if (-not ($PayloadUrl.StartsWith('http://') -or $PayloadUrl.StartsWith('https://'))) {
        $PayloadUrl = $BaseUrl + '/' + $PayloadUrl.TrimStart('/')
    }
    $StageDir = Join-Path $UpdaterDir ('stage_' + (Get-Date -Format 'yyyyMMdd_HHmmss'))
    New-Item -ItemType Directory -Force -Path $StageDir | Out-Null
    $PayloadZip = Join-Path $StageDir 'kwo_wallet_companion_windows_amd64.zip'
    $Separator = '?'
    if ($PayloadUrl.Contains('?')) {
        $Separator = '&'
    }
    Write-Log ('Downloading Companion payload: ' + $PayloadUrl)
    Invoke-WebRequest -UseBasicParsing -TimeoutSec 120 -Uri ($PayloadUrl + $Separator + 'r1c2u=' + [DateTimeOffset]::UtcNow.ToUnixTimeSeconds()) -OutFile $PayloadZip
    Expand-Archive -LiteralPath $PayloadZip -DestinationPath $StageDir -Force

    # 5. Both files against the signed digests.
    $StagedExe = Join-Path $StageDir $ExeName
    $StagedDll = Join-Path $StageDir $DllName
    Assert-PayloadFile 'Companion EXE' $StagedExe $SignedExeSha256
    Assert-PayloadFile 'Runtime DLL' $StagedDll $SignedDllSha256

    # 6. Program first, then library.
    Replace-CompanionFile 'Companion EXE' $StagedExe $InstalledExe
    Replace-CompanionFile 'Runtime DLL' $StagedDll $InstalledDll

    # 7. The state.
    $NewState = [ordered]@{
        marker = 'KWO_R1C2I_COMPANION_AUTOUPDATER_SHELL=1'
        bootstrap_marker = 'KWO_R1C2J_ONE_LINE_COMPANION_BOOTSTRAP_MANIFESTFIX=1'
        strong_stop_marker = 'KWO_R1C2P_STRONG_COMPANION_STOP_ATOMIC_REPLACE=1'
        installed_at = (Get-Date).ToUniversalTime().ToString('o')
        version = [string]$Manifest.version
        companion_sha256 = $SignedExeSha256
        runtime_dll_sha256 = $SignedDllSha256
        manifest_url = $ManifestUrl
        payload_url = $PayloadUrl
        replace_policy = 'stop process by name, command line, and port 28999; wait for exe unlock; atomic staged replacement'
        check_policy = 'at Windows login and every 1 hour while Windows is running'
    }
    [System.IO.File]::WriteAllText($StatePath, ($NewState | ConvertTo-Json), (New-Object System.Text.UTF8Encoding($false)))

    # 8. Start and ask its health address.
    Start-Companion
    Start-Sleep -Seconds 2
    try {
        Invoke-WebRequest -UseBasicParsing -TimeoutSec 4 -Uri $HealthUrl | Out-Null
        Write-Log 'Companion health OK'
    } catch {
        Write-Log ('Companion started; health check pending: ' + $_.Exception.Message)
    }

    Write-Log ('Update complete. ' + ($Markers -join ' '))
    exit 0
} catch {
    Write-Log ('ERROR: ' + $_.Exception.Message)
    exit 1
}
