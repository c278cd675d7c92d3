import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { MemoryRouter } from 'react-router';
import '../src/theme/index.css';
import { api } from '../src/api/client';
import { applyBootstrap } from '../src/store/appStore';
import { ActionCard, ApproveAll } from '../src/assistant/ActionCard';
import { AnswerText, LiveAnswer } from '../src/assistant/AnswerText';
import { groupConversation } from '../src/assistant/answer';
import { refreshAiStatus, sendQuestion, stopAnswer, subscribeAiEvents, useAssistant } from '../src/assistant/assistantStore';
import { ToolChip } from '../src/assistant/ToolChip';

// The assistant's building blocks over the real store and backend, for the browser tests: a
// question box, the thread's stored groups (answers, chips, cards) and the live answer.

function Conversation({ id }: { id: number }) {
  const detail = useAssistant((s) => s.details.get(id));
  const live = useAssistant((s) => s.live.get(id));
  const groups = detail ? groupConversation(detail.messages, detail.actions) : [];
  return (
    <div className="space-y-3 p-3">
      {groups.map((g) => (
        <article key={g.key} aria-label="Answer" className="space-y-2">
          {g.question !== null && <p className="font-semibold">{g.question}</p>}
          {g.parts.map((p) =>
            p.kind === 'text' ? (
              <AnswerText key={p.key} text={p.text} />
            ) : p.kind === 'tools' ? (
              <div key={p.key} className="flex flex-wrap gap-1.5">
                {p.chips.map((c) => (
                  <ToolChip key={c.key} name={c.name} args={c.args} status={c.status} note={c.note} result={c.result} isError={c.isError} />
                ))}
              </div>
            ) : (
              <div key={p.key} className="space-y-2">
                {p.actions.map((a) => (
                  <ActionCard key={a.id} action={a} />
                ))}
                <ApproveAll actions={p.actions} />
              </div>
            ),
          )}
        </article>
      ))}
      <section aria-label="Live answer" data-busy={live ? (live.error ? 'error' : 'busy') : 'idle'}>
        <LiveAnswer threadId={id} />
        {live?.error && <p role="alert">{live.error.message}</p>}
      </section>
    </div>
  );
}

function Page() {
  const [thread, setThread] = useState<number | null>(null);
  const [text, setText] = useState('');
  return (
    <MemoryRouter>
      <form
        className="flex gap-2 p-3"
        onSubmit={async (e) => {
          e.preventDefault();
          const id = await sendQuestion(text, { threadId: thread });
          if (id !== undefined) setThread(id);
        }}
      >
        <input aria-label="Question" className="flex-1 border" value={text} onChange={(e) => setText(e.target.value)} />
        <button type="submit">Send</button>
        <button type="button" onClick={() => thread !== null && void stopAnswer(thread)}>
          Stop
        </button>
      </form>
      {thread !== null && <Conversation id={thread} />}
    </MemoryRouter>
  );
}

subscribeAiEvents();
void refreshAiStatus();
void api.bootstrap().then((b) => {
  applyBootstrap(b);
  createRoot(document.getElementById('root')!).render(<Page />);
  (window as unknown as Record<string, unknown>).qvReady = true;
});
