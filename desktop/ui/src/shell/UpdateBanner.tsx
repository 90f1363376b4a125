import { useState } from 'react';
import { useLang } from '../i18n/lang';
import type { Run } from '../types';

export function UpdateBanner({ version, run }: { version: string; run: Run }) {
  const { t } = useLang();
  const [busy, setBusy] = useState(false);
  const update = () => {
    setBusy(true);
    run('update_now').finally(() => setBusy(false));
  };
  return (
    <div role="status" className="sticky top-0 z-30 flex items-center justify-center gap-3 bg-red-600 px-4 py-2 text-sm font-semibold text-white">
      <span>{t.updateAvailable(version)}</span>
      <button
        type="button"
        disabled={busy}
        onClick={update}
        className="cursor-pointer rounded-md bg-white/20 px-2.5 py-0.5 font-bold hover:bg-white/30 disabled:opacity-70"
      >
        {busy ? t.updating : t.updateNow}
      </button>
    </div>
  );
}
