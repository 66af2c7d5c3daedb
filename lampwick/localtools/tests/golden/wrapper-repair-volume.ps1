$ErrorActionPreference = 'Stop'
$WarningPreference = 'Continue'
$InformationPreference = 'SilentlyContinue'
$ProgressPreference = 'SilentlyContinue'
$VerbosePreference = 'SilentlyContinue'

$job = $null
$block = {
    $ErrorActionPreference = 'Continue'
    $WarningPreference = 'Continue'
    $InformationPreference = 'Continue'
    $ProgressPreference = 'Continue'
    $VerbosePreference = 'SilentlyContinue'
    & { Repair-Volume -DriveLetter E -Scan }
}

function Get-Records($list) {
    if ($null -eq $list) { return @() }
    return @($list)
}

try {
    $job = Start-Job -ScriptBlock $block
    if ($null -eq $job) { throw 'Failed to start job.' }
    $progressIndex = 0
    $warningIndex = 0
    $informationIndex = 0
    $errorIndex = 0
    $lastPass = $false
    while ($true) {
        $state = $job.State
        if ($job.ChildJobs.Count -gt 0) {
            $child = $job.ChildJobs[0]
            $records = Get-Records $child.Progress
            for (; $progressIndex -lt $records.Count; $progressIndex++) {
                $r = $records[$progressIndex]
                @{ type = 'progress'; percent = $r.PercentComplete; activity = $r.Activity; status = $r.StatusDescription } | ConvertTo-Json -Compress
            }
            $records = Get-Records $child.Warning
            for (; $warningIndex -lt $records.Count; $warningIndex++) {
                @{ type = 'warning'; message = "$($records[$warningIndex])" } | ConvertTo-Json -Compress
            }
            if ($null -ne $child.PSObject.Properties['Information']) {
                $records = Get-Records $child.Information
                for (; $informationIndex -lt $records.Count; $informationIndex++) {
                    @{ type = 'information'; message = "$($records[$informationIndex])" } | ConvertTo-Json -Compress
                }
            }
            $records = Get-Records $child.Error
            for (; $errorIndex -lt $records.Count; $errorIndex++) {
                $r = $records[$errorIndex]
                $message = if ($null -ne $r.Exception) { $r.Exception.Message } else { "$r" }
                $errorId = if ($null -ne $r.FullyQualifiedErrorId) { $r.FullyQualifiedErrorId } else { '' }
                @{ type = 'error'; message = $message; errorId = $errorId } | ConvertTo-Json -Compress
            }
        }
        if ($lastPass) { break }
        if ($state -ne 'Running') {
            Wait-Job -Job $job | Out-Null
            $lastPass = $true
        } else {
            Start-Sleep -Milliseconds 200
        }
    }
    $hadErrors = $errorIndex -gt 0
    $succeeded = ($job.State -eq 'Completed') -and -not $hadErrors
    @{ type = 'completed'; state = "$($job.State)"; hadErrors = $hadErrors; succeeded = $succeeded } | ConvertTo-Json -Compress
    if ($succeeded) { exit 0 } else { exit 1 }
} catch {
    @{ type = 'error'; message = $_.Exception.Message; errorId = $_.FullyQualifiedErrorId } | ConvertTo-Json -Compress
    @{ type = 'completed'; state = 'Failed'; succeeded = $false } | ConvertTo-Json -Compress
    exit 1
} finally {
    if ($null -ne $job) {
        Receive-Job -Job $job -Wait -AutoRemoveJob -ErrorAction SilentlyContinue | Out-Null
    }
}
