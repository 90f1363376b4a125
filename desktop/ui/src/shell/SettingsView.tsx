import { Globe, Settings } from 'lucide-react';
import { useState, type FormEvent } from 'react';
import { changeLang, storedLang, useLang } from '../i18n/lang';
import { LANGS, TEXTS } from '../i18n/texts';
import { DEFAULT_INSTANCE_HOST, EXAMPLE_INSTANCE_HOST } from '../settings';
import type { Run, Snapshot } from '../types';
import { Button } from '../ui/Button';
import { Card, CardBody, CardHeader } from '../ui/Card';
import { Input, Label } from '../ui/Field';
import { Switch } from '../ui/Toggle';

export function InstanceForm({
  snap,
  run,
  onSaved,
}: {
  snap: Snapshot;
  run: Run;
  onSaved: (notice: string) => void;
}) {
  const { t } = useLang();
  const [address, setAddress] = useState(() => (snap.instance || DEFAULT_INSTANCE_HOST).replace(/^https:\/\//, ''));
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const answer = await run<string>('set_instance', { address });
    if (typeof answer === 'string') onSaved(t.instanceSaved(answer));
  };
  return (
    <form onSubmit={submit} className="flex flex-col gap-2">
      <Label htmlFor="instance">{t.instanceLabel}</Label>
      <div className="flex gap-2">
        <Input
          id="instance"
          value={address}
          placeholder={EXAMPLE_INSTANCE_HOST}
          spellCheck={false}
          autoCapitalize="off"
          onChange={(e) => setAddress(e.target.value)}
        />
        <Button type="submit">{t.save}</Button>
      </div>
    </form>
  );
}

export function WelcomeCard({ snap, run, onSaved }: { snap: Snapshot; run: Run; onSaved: (notice: string) => void }) {
  const { t } = useLang();
  return (
    <Card className="border-primary/50">
      <CardHeader icon={<Globe />} title={t.welcomeTitle} description={t.welcomeText} />
      <CardBody>
        <InstanceForm snap={snap} run={run} onSaved={onSaved} />
      </CardBody>
    </Card>
  );
}

export function SettingsView({ snap, run, onSaved }: { snap: Snapshot; run: Run; onSaved: (notice: string) => void }) {
  const { t } = useLang();
  const [choice] = useState(storedLang);
  return (
    <Card>
      <CardHeader icon={<Settings />} title={t.settings} />
      <CardBody className="flex flex-col gap-5">
        {snap.instance && <InstanceForm snap={snap} run={run} onSaved={onSaved} />}
        <Switch
          label={t.autostart}
          checked={snap.autostart}
          onChange={(enabled) => void run('set_autostart', { enabled })}
        />
        <div className="flex items-center justify-between gap-4">
          <label htmlFor="language" className="font-semibold">
            {t.language}
          </label>
          <select
            id="language"
            value={choice}
            onChange={(e) => changeLang(e.target.value)}
            className="border-input bg-background/60 focus-visible:ring-ring/40 h-10 rounded-md border px-3 outline-none focus-visible:ring-3"
          >
            <option value="">{t.languageSystem}</option>
            {LANGS.map((code) => (
              <option key={code} value={code}>
                {TEXTS[code].name}
              </option>
            ))}
          </select>
        </div>
        <p className="text-muted-foreground text-sm">{t.noSleep}</p>
      </CardBody>
    </Card>
  );
}
