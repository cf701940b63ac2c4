"""``python -m korvex_tools``: the korvex-scan command."""

from .cli import main

raise SystemExit(main())
