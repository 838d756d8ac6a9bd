# name:library pairs; a target whose source does not exist yet is skipped.
set(SHIFTPOST_FUZZ_TARGETS
  cli_parser:shiftpost_cli
  line_scanner:shiftpost_logship
  host_identity:shiftpost_agent
  object_part:shiftpost_kob
  error_body:shiftpost_kob
  signing:shiftpost_kob
)
