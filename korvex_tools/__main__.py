"""``python -m korvex_tools``: the korvex-scan command."""

from .cli.scan import main

raise SystemExit(main())
