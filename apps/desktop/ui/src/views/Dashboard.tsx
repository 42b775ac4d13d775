import { useApp } from './context';

// The project's dashboard. Until its sections arrive it shows the selected project, the
// destination error line and the status notice.
export function Dashboard() {
  const { state } = useApp();
  const status = state.setupStatus.value;
  return (
    <div class="dashboard">
      <header class="dashboard-header">
        <div class="repository-identity">
          <h1 id="page-title">{state.displayName.value}</h1>
          <p class="path">{status?.repositoryFullName ?? ''}</p>
        </div>
      </header>
      {state.destinationErrorText.value && (
        <p class="error destination-error" role="alert">
          {state.destinationErrorText.value}
        </p>
      )}
      {state.attentionText.value && (
        <p class="activity-attention" role="status">
          {state.attentionText.value}
        </p>
      )}
    </div>
  );
}
